"""Stand-in for the host application's GUI constants: the built-in translators, the LLM
providers and the UI translation call ``tr``."""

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
