import json
import os


def repo_files(repo_id):
    """{path: size} of a repository of $SLOW_REPO_FILES (empty for an unknown one)."""
    return json.loads(os.environ.get("SLOW_REPO_FILES", "{}")).get(repo_id, {})


class ModelScopeConfig:
    @staticmethod
    def get_user_agent(user_agent=None):
        return "slow-repo-client"


class HubApi:
    def __init__(self, endpoint=None, token=None, **kwargs):
        self.endpoint = endpoint or "https://127.0.0.1:9"

    def get_cookies(self, access_token=None, cookies_required=False):
        return None

    def get_endpoint_for_read(self, repo_id, *, repo_type=None):
        return self.endpoint

    def get_valid_revision(self, model_id, revision=None, cookies=None, endpoint=None):
        return revision or "master"

    def get_model_files(self, model_id, revision=None, root=None, recursive=False,
                        use_cookies=False, headers=None, endpoint=None):
        return [{"Type": "blob", "Path": path, "Size": size, "Revision": revision}
                for path, size in repo_files(model_id).items()]
