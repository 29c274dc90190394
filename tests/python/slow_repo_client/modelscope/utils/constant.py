REPO_TYPE_MODEL = "model"
