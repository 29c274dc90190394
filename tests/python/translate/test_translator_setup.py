"""Translator arguments, registered type and proxy URL from a config.toml written here."""

import logging

import pytest

from velmora_gui.utils import translator_setup

GUI_LOGGER = "velmora.gui"

LLM_TEMPLATES = """
[translate.template.only_model]
llm_model = "gpt-mini"

[translate.template.full]
name = "Full"
llm_provider = "custom"
llm_model = "qwen"
llm_base = ""
llm_key = "sk-full"
openai_append = false

[translate.template.based]
llm_provider = "openai"
llm_model = "m"
llm_key = ""
llm_base = "http://127.0.0.1:1/v1"

[translate.template.empty]
"""


@pytest.fixture
def use_config(make_cfg, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG)

    def use(text):
        monkeypatch.setattr(translator_setup, "cfg", make_cfg(text))

    return use


def gui_messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == GUI_LOGGER]


@pytest.mark.parametrize("config, translator_type, expected, log", [
    ('[translator.deepl]\napi_key = "x"', "microsoft", {}, None),
    ('[translator.deepl]\napi_key = "x"', "google", {}, None),
    ('[translator.deepl]\napi_key = "x"', "Deepl", {}, None),
    ('[translator.deepl]\napi_key = ""', "deepl", {}, "DeepL 翻译器配置: api_key=未设置"),
    ("", "deepl", {}, "DeepL 翻译器配置: api_key=未设置"),
    (LLM_TEMPLATES, "llm:missing", {}, None),
    (LLM_TEMPLATES, "llm:empty", {}, None),
    (LLM_TEMPLATES, "llm:", {}, None),
    (LLM_TEMPLATES, "LLM:full", {}, None),
    (LLM_TEMPLATES, "llm:only_model",
     {"llm_provider": "openai", "llm_model": "gpt-mini", "llm_key": "", "openai_append": True},
     "LLM 翻译器配置: provider=None, model=gpt-mini, openai_append=True"),
    (LLM_TEMPLATES, "llm:full",
     {"llm_provider": "custom", "llm_model": "qwen", "llm_key": "sk-full", "openai_append": False},
     "LLM 翻译器配置: provider=custom, model=qwen, openai_append=False"),
    (LLM_TEMPLATES, "llm:based",
     {"llm_provider": "openai", "llm_model": "m", "llm_key": "", "openai_append": True,
      "llm_base": "http://127.0.0.1:1/v1"},
     "LLM 翻译器配置: provider=openai, model=m, openai_append=True"),
])
def test_translator_kwargs(use_config, caplog, config, translator_type, expected, log):
    use_config(config)
    kwargs = translator_setup.get_translator_kwargs(translator_type)
    assert list(kwargs.items()) == list(expected.items())
    assert gui_messages(caplog) == ([("INFO", log)] if log else [])


def test_deepl_key_is_returned_never_logged(use_config, caplog):
    use_config('[translator.deepl]\napi_key = "dk-secret-123"')
    assert translator_setup.get_translator_kwargs("deepl") == {"api_key": "dk-secret-123"}
    assert gui_messages(caplog) == [("INFO", "DeepL 翻译器配置: api_key=已设置")]
    assert not [r for r in caplog.records if "dk-secret-123" in r.getMessage()]


def test_every_call_gives_a_new_map(use_config):
    use_config(LLM_TEMPLATES)
    first = translator_setup.get_translator_kwargs("llm:full")
    first["target_lang"] = "zh"
    first["llm_key"] = "changed"
    assert translator_setup.get_translator_kwargs("llm:full")["llm_key"] == "sk-full"
    assert "target_lang" not in translator_setup.get_translator_kwargs("llm:full")


@pytest.mark.parametrize("translator_type, actual", [
    ("llm:abc", "llm"), ("llm:", "llm"), ("llm", "llm"), ("deepl", "deepl"),
    ("microsoft", "microsoft"), ("LLM:abc", "LLM:abc"),
])
def test_actual_translator_type(translator_type, actual):
    assert translator_setup.get_actual_translator_type(translator_type) == actual


@pytest.mark.parametrize("proxy, url, log", [
    ('enabled = false\nhost = "127.0.0.1"\nport = 7890', None, None),
    (None, None, None),
    ('enabled = true\nhost = "127.0.0.1"\nport = 0', None, ("WARNING", "代理已启用但配置不完整")),
    ('enabled = true\nhost = ""\nport = 7890', None, ("WARNING", "代理已启用但配置不完整")),
    ('enabled = true\nhost = "127.0.0.1"\nport = ""', None, ("WARNING", "代理已启用但配置不完整")),
    ('enabled = true\nhost = "127.0.0.1"', None, ("WARNING", "代理已启用但配置不完整")),
    ('enabled = true\nhost = "127.0.0.1"\nport = 7890', "http://127.0.0.1:7890",
     ("INFO", "使用代理: http://127.0.0.1:7890")),
    ('enabled = true\nhost = "https://proxy.lan"\nport = "8443"', "https://proxy.lan:8443",
     ("INFO", "使用代理: https://proxy.lan:8443")),
    ('enabled = true\nhost = "socks5://proxy.lan"\nport = 1080', "http://socks5://proxy.lan:1080",
     ("INFO", "使用代理: http://socks5://proxy.lan:1080")),
    ('enabled = true\nhost = "HTTP://proxy.lan"\nport = 3128', "http://HTTP://proxy.lan:3128",
     ("INFO", "使用代理: http://HTTP://proxy.lan:3128")),
])
def test_proxy_url(use_config, caplog, proxy, url, log):
    use_config(f"[proxy]\n{proxy}\n" if proxy else "")
    assert translator_setup.get_proxy_url() == url
    assert gui_messages(caplog) == ([log] if log else [])


@pytest.mark.parametrize("host, logged", [
    ("http://alice:pa55word@127.0.0.1", "http://***@127.0.0.1:8080"),
    ("alice:pa@55word@127.0.0.1", "http://***@127.0.0.1:8080"),
    ("https://alice:pa/55word@127.0.0.1", "https://***@127.0.0.1:8080"),
])
def test_proxy_credentials_are_masked_in_the_log(use_config, caplog, host, logged):
    use_config(f'[proxy]\nenabled = true\nhost = "{host}"\nport = 8080\n')
    url = translator_setup.get_proxy_url()
    assert url.endswith(host.split("://")[-1] + ":8080")
    assert gui_messages(caplog) == [("INFO", "使用代理: " + logged)]
    assert not [r for r in caplog.records if "55word" in r.getMessage()]


def test_bad_input(use_config):
    for function in (translator_setup.get_translator_kwargs,
                     translator_setup.get_actual_translator_type):
        with pytest.raises(TypeError, match="translator_type must be str, not NoneType"):
            function(None)
    use_config('[proxy]\nenabled = true\nhost = "127.0.0.1"\nport = 8080.5\n')
    with pytest.raises(TypeError, match="proxy.port"):
        translator_setup.get_proxy_url()
