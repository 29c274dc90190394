"""Stand-in for the host application's GUI constants: the built-in translators, the LLM
providers, the UI translation call ``tr``, the task list's default page size and the display
texts of models and artifact sizes."""

try:
    from PyQt6.QtCore import QCoreApplication
except ImportError:  # an interpreter without PyQt6: texts stay untranslated
    QCoreApplication = None

BUILTIN_TRANSLATORS = [
    {
        "id": "microsoft",
        "name": "Microsoft",
        "label": "微软翻译",
        "type": "builtin",
        "editable": False,
        "deletable": False,
        "short_description": "免费，无需密钥",
        "description": "通过 Edge 浏览器的翻译接口翻译，无需 API 密钥。",
    },
    {
        "id": "deepl",
        "name": "DeepL",
        "label": "DeepL",
        "type": "builtin",
        "editable": True,
        "deletable": False,
        "short_description": "需要 API 密钥",
        "description": "DeepL 官方 API，需要在设置中填写 API 密钥。",
    },
    {
        "id": "google",
        "name": "Google",
        "type": "builtin",
        "editable": False,
        "deletable": False,
    },
]

LLM_PROVIDERS = [
    {
        "name": "openai",
        "label": "OpenAI",
        "short_description": "OpenAI 官方接口",
        "description": "使用 OpenAI 的 Chat Completions 接口。",
    },
    {
        "name": "custom",
        "label": "自定义",
        "short_description": "兼容 OpenAI 的接口",
        "description": "任何兼容 OpenAI Chat Completions 的服务，可选择是否追加路径。",
    },
]


def tr(text):
    """The UI translation of ``text`` in the front end's translation context."""
    if QCoreApplication is None:
        return text
    return QCoreApplication.translate("VelmoraGui", text)


# Default page size of the task list.
TASK_LIST_PAGE_SIZE_DEFAULT = 20


def format_model_label(config):
    """Display text of a task's model from its config map (left unchanged): the model id with
    its distribution and engine in brackets, or "未知模型" when the config names no model."""
    model_id = str(config.get("model_id") or "").strip()
    if not model_id:
        return "未知模型"
    extras = [str(config.get(k) or "").strip() for k in ("distribution", "engine")]
    extras = [e for e in extras if e]
    return f"{model_id} ({' / '.join(extras)})" if extras else model_id


def build_model_key(model_id, distribution, engine):
    """A text key that is the same for one (model, distribution, engine) and differs between
    triples."""
    return "|".join(str(part or "") for part in (model_id, distribution, engine))


def format_artifact_size(size):
    """Display text of a byte count ("未知" for none)."""
    if size is None:
        return "未知"
    value = float(size)
    for unit in ("B", "KB", "MB", "GB"):
        if value < 1024 or unit == "GB":
            return f"{int(value)} B" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1024
    return f"{value:.1f} GB"
