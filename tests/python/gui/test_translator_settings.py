"""The translator template backend and its translator test: lists, templates, the DeepL key
and the name rule against a real configuration store; tests through the real translation
library against the local services, delivered on the GUI thread, from Python and QML."""

import gc
import logging
import pathlib
import threading
import time

import pytest
from translation_services import (ChatService, DeepLService, MicrosoftService, closed_port,
                                  json_answer)

from gui_helpers import qml_value, wait_until

pytestmark = pytest.mark.needs_pyqt6

QML_DIR = pathlib.Path(__file__).parent / "qml"
BUILTIN_NAMES = ["Microsoft", "DeepL", "Google"]


@pytest.fixture
def module(qapp, config, monkeypatch):
    from velmora_gui.core import translator_settings
    monkeypatch.setattr(translator_settings, "cfg", config)
    ids = iter(f"t{i}" for i in range(1, 100))
    monkeypatch.setattr(translator_settings, "generate_id", lambda name: next(ids))
    monkeypatch.setattr(translator_settings, "tr", lambda text: f"«{text}»" if text else "")
    return translator_settings


@pytest.fixture
def settings(module):
    return module.TranslatorSettings()


@pytest.fixture
def changes(settings):
    got = []
    settings.translatorListChanged.connect(lambda: got.append(True))
    return got


def test_builtin_lists(settings, module, config):
    from velmora_gui.constants import BUILTIN_TRANSLATORS
    config["translator.deepl.api_key"] = "dk"
    items = settings.getBuiltinTranslators()
    assert [i["name"] for i in items] == BUILTIN_NAMES
    ms = items[0]
    assert list(ms) == list(BUILTIN_TRANSLATORS[0])  # the entry's own order
    assert ms["label"] == "微软翻译" and ms["short_description"] == "«免费，无需密钥»"
    assert items[1]["api_key"] == "dk" and "api_key" not in items[0]
    assert list(items[2])[-2:] == ["short_description", "description"]  # added when missing
    assert items[2]["description"] == ""
    assert settings.getTranslatorList() == items
    assert settings.getTranslatorTypes() == [
        {"text": "«微软翻译»", "value": "microsoft"}, {"text": "«DeepL»", "value": "deepl"},
        {"text": "«Google»", "value": "google"}]
    providers = settings.getLlmProviders()
    assert providers[0] == {"value": "openai", "text": "«OpenAI»",
                            "short_description": "«OpenAI 官方接口»",
                            "description": "«使用 OpenAI 的 Chat Completions 接口。»"}
    assert settings.getDefaultConfig() == {"name": "", "llm_provider": "openai",
                                           "llm_model": "", "llm_base": "", "llm_key": ""}
    assert settings.getTranslator("deepl")["api_key"] == "dk"


def test_templates_saved_renamed_deleted(settings, config, changes, caplog):
    assert settings.saveTranslator("", "Mine", "openai", "gpt", "", "sk-1")
    assert config.get("translate.template.t1") == {
        "name": "Mine", "llm_provider": "openai", "llm_model": "gpt", "llm_base": "",
        "llm_key": "sk-1", "openai_append": True}
    assert settings.saveTranslator("", "Other", "custom", "m", "http://h/v1", "sk-2", False)
    assert settings.saveTranslator("t1", "Renamed", "openai", "gpt", "", "sk-1")
    assert [i["id"] for i in settings.getCustomTranslatorList()] == ["t1", "t2"]
    item = settings.getTranslator("t1")
    assert list(item)[:4] == ["id", "type", "editable", "deletable"]
    assert (item["name"], item["type"]) == ("Renamed", "custom")
    assert settings.getTranslatorTypes()[-2:] == [
        {"text": "[«LLM»] Renamed", "value": "llm:t1"}, {"text": "[«LLM»] Other", "value": "llm:t2"}]
    assert len(changes) == 3
    assert settings.deleteTranslator("t1")
    assert [i["id"] for i in settings.getCustomTranslatorList()] == ["t2"]
    assert settings.deleteTranslator("t2") and config.get("translate.template") == {}
    assert len(changes) == 5
    assert "翻译器已保存: Mine (t1)" in caplog.text and "翻译器已删除: t1" in caplog.text


@pytest.mark.parametrize("call, message", [
    (lambda s: s.saveTranslator("", "DeepL", "openai", "m", "", "k"), "翻译器名称已存在: DeepL"),
    (lambda s: s.saveTranslator("", "Mine", "openai", "m", "", "k"), "翻译器名称已存在: Mine"),
    (lambda s: s.saveTranslator("t9", "Mine", "openai", "m", "", "k"), "翻译器名称已存在: Mine"),
    (lambda s: s.deleteTranslator("deepl"), "内置翻译器不可删除: deepl"),
    (lambda s: s.deleteTranslator("nope"), "翻译器不存在: nope"),
])
def test_refusals(settings, config, caplog, call, message):
    settings.saveTranslator("", "Mine", "openai", "m", "", "k")
    before = config.get("translate.template")
    got = []
    settings.translatorListChanged.connect(lambda: got.append(True))
    with caplog.at_level(logging.WARNING):
        assert call(settings) is False
    assert message in [r.message for r in caplog.records if r.levelno == logging.WARNING]
    assert config.get("translate.template") == before and got == []


def test_name_rule(settings):
    settings.saveTranslator("", "Mine", "openai", "m", "", "k")
    assert settings.saveTranslator("t1", "Mine", "openai", "m2", "", "k")  # own name kept
    assert settings.isNameExists("Mine") and not settings.checkNameExists("Mine", "t1")
    assert settings.checkNameExists("DeepL", "deepl") and settings.checkNameExists("DeepL", "t1")
    assert not settings.isNameExists("mine")  # letter case counts
    assert settings.saveTranslator("", "mine", "openai", "m", "", "k")


def test_odd_stored_tables(settings, config):
    config["translate.template"] = "not a table"
    assert settings.getCustomTranslatorList() == [] and settings.getTranslator("x") == {}
    assert settings.deleteTranslator("x") is False
    assert settings.saveTranslator("", "New", "openai", "m", "", "k")
    assert list(config.get("translate.template")) == ["t1"]
    config["translate.template.empty"] = {}
    assert settings.getCustomTranslatorList()[-1] == {
        "id": "empty", "type": "custom", "editable": True, "deletable": True}
    assert settings.getTranslator("empty") == {}


def test_generated_ids_never_replace_and_never_nest(settings, module, config, monkeypatch):
    monkeypatch.setattr(module, "generate_id", lambda name: "same")
    assert settings.saveTranslator("", "A", "openai", "m", "", "k")
    assert settings.saveTranslator("", "B", "openai", "m", "", "k")
    assert list(config.get("translate.template")) == ["same", "same_2"]
    monkeypatch.setattr(module, "generate_id", lambda name: "a.b")
    assert settings.saveTranslator("", "C", "openai", "m", "", "k") is False
    assert settings.saveTranslator("x.y", "D", "openai", "m", "", "k") is False
    assert list(config.get("translate.template")) == ["same", "same_2"]


def test_deepl_key_and_secrets_stay_out_of_logs(settings, config, changes, caplog):
    assert settings.saveDeeplApiKey("dk-secret-1")
    assert settings.saveDeeplApiKey("") and config.get("translator.deepl.api_key") == ""
    assert settings.getTranslator("deepl")["api_key"] == "" and len(changes) == 2
    settings.saveTranslator("", "Mine", "openai", "m", "", "sk-secret-2")
    assert "DeepL API 密钥已保存" in caplog.text
    assert "secret" not in caplog.text


def test_compose_openai_url(settings):
    assert settings.composeOpenaiUrl("http://h/v1/", True) == "http://h/v1/chat/completions"
    assert settings.composeOpenaiUrl("http://h/full", False) == "http://h/full"


# ---- the translator test ---------------------------------------------------------------

@pytest.fixture
def services():
    started = [MicrosoftService(), DeepLService(), ChatService()]
    for service in started:
        service.start()
    yield dict(zip(["microsoft", "deepl", "chat"], started))
    for service in started:
        service.stop()


@pytest.fixture
def library(services, monkeypatch):
    """The real translation library, pointed at the local services without retries; records
    the configurations the backend builds."""
    import deepl.http_client
    import tindra
    from tindra.translators.microsoft import MicrosoftTranslator
    monkeypatch.setattr(deepl.http_client, "max_network_retries", 0)
    monkeypatch.setattr(MicrosoftTranslator, "TRANSLATE_URL", services["microsoft"].url)
    built = []
    original = tindra.TranslatorConfig

    def config(**fields):
        fields.setdefault("retry", tindra.RetryConfig(0, 0.3))  # no retry; 3 s time-outs
        if fields.get("translator_type") == "deepl":
            fields.setdefault("api_domain", services["deepl"].server_url)
        built.append(fields)
        return original(**fields)

    monkeypatch.setattr(tindra, "TranslatorConfig", config)
    return built


def run_test(settings, *args):
    """Starts a test and waits on the GUI thread for its one outcome."""
    got = []
    settings.testTranslatorFinished.connect(
        lambda ok, message: got.append((ok, message, threading.current_thread())))
    settings.testTranslator(*args)
    wait_until(lambda: got, timeout=20)
    ok, message, thread = got[0]
    assert thread is threading.main_thread()  # delivered on the GUI thread
    return ok, message


def test_llm_test_succeeds_through_the_chat_service(settings, library, services, caplog):
    base = services["chat"].base_url + "/v1"
    assert run_test(settings, "llm", "custom", "m1", base, "sk-x", True) == \
        (True, "翻译成功！结果: 敏捷的棕色狐狸跳过了懒狗")
    fields = library[-1]
    assert (fields["translator_type"], fields["source_lang"], fields["target_lang"]) == \
        ("llm", "en", "zh")
    assert (fields["llm"].model, fields["llm"].base_url, fields["proxy"]) == ("m1", base, None)
    assert "测试翻译结果: 敏捷的棕色狐狸跳过了懒狗" in caplog.text


@pytest.mark.parametrize("args, outcome", [
    (("deepl", "openai", "m", "http://x", ""), (False, "DeepL 需要 API 密钥")),
    (("llm", "openai", "", "", ""), (False, "LLM 翻译器需要 API 密钥")),
    (("llm", "openai", "", "", "k"), (False, "LLM 翻译器需要指定模型")),
    (("microsoft", "", "", "", ""),
     (False, "翻译结果不包含期望关键词。结果: zh-Hans:The quick brown fox jumps over the lazy dog")),
    (("deepl", "", "", "", "dk"),
     (False, "翻译结果不包含期望关键词。结果: ZH:The quick brown fox jumps over the lazy dog")),
])
def test_test_outcomes(settings, library, services, args, outcome):
    assert run_test(settings, *args) == outcome
    if not outcome[1].startswith("翻译结果"):
        assert library == [] and all(not s.requests for s in services.values())


def test_keyword_anywhere_and_empty_texts(settings, library, services, monkeypatch):
    import tindra
    services["microsoft"].answer = lambda request: json_answer(
        [{"translations": [{"text": "a 狐 b", "to": "zh-Hans"}]}])
    assert run_test(settings, "microsoft", "", "", "", "") == (True, "翻译成功！结果: a 狐 b")
    monkeypatch.setattr(tindra.Tindra, "translate", lambda self, texts: tindra.TranslateResult([]))
    assert run_test(settings, "microsoft", "", "", "", "") == \
        (False, "翻译结果不包含期望关键词。结果: ")


def test_failures_are_reported_with_their_text(settings, library, monkeypatch, caplog):
    from tindra.translators.microsoft import MicrosoftTranslator
    monkeypatch.setattr(MicrosoftTranslator, "TRANSLATE_URL", f"http://127.0.0.1:{closed_port()}/t")
    ok, message = run_test(settings, "microsoft", "", "", "", "")
    assert not ok and message.startswith("翻译失败: ") and len(message) > len("翻译失败: ")
    assert "测试翻译失败: " + message[len("翻译失败: "):] in caplog.text
    # A stored template's type is handed on unchanged (the library knows no such translator).
    ok, message = run_test(settings, "llm:t1", "", "", "", "")
    assert not ok and message.startswith("翻译失败: ")
    assert library[-1]["translator_type"] == "llm:t1"


def test_library_load_failure_is_reported(settings, monkeypatch):
    import sys
    monkeypatch.setitem(sys.modules, "velmora_gui.utils.translator_setup", None)
    ok, message = run_test(settings, "microsoft", "", "", "", "")
    assert not ok and message.startswith("翻译失败: ")


def test_tests_run_at_once_and_each_reports(settings, library, services):
    services["chat"].reply = lambda request: (time.sleep(0.5), "slow")[1]
    got = []
    settings.testTranslatorFinished.connect(lambda ok, message: got.append(message))
    settings.testTranslator("llm", "custom", "m", services["chat"].base_url + "/v1", "k")
    settings.testTranslator("deepl", "", "", "", "")
    wait_until(lambda: len(got) == 2, timeout=20)
    assert got == ["DeepL 需要 API 密钥", "翻译结果不包含期望关键词。结果: slow"]


def test_backend_dropped_while_its_test_emits(qapp, module):
    """The last reference goes while the worker is inside its emission to a receiver that
    needs the interpreter lock: the destructor waits for it without holding the lock."""
    from PyQt6.QtCore import Qt
    settings = module.TranslatorSettings()
    entered, done = threading.Event(), []

    def receiver(ok, message):
        entered.set()
        time.sleep(0.2)
        done.append(message)

    settings.testTranslatorFinished.connect(receiver, Qt.ConnectionType.DirectConnection)
    settings.testTranslator("deepl", "", "", "", "")
    assert entered.wait(10)
    del settings
    gc.collect()
    assert done == ["DeepL 需要 API 密钥"]


def test_from_qml(qapp, settings, config):
    from PyQt6.QtCore import QUrl
    from PyQt6.QtQml import QQmlApplicationEngine
    engine = QQmlApplicationEngine()
    engine.rootContext().setContextProperty("translators", settings.qobject())
    engine.load(QUrl.fromLocalFile(str(QML_DIR / "translator_client.qml")))
    root = engine.rootObjects()[0]
    assert (root.property("saved"), root.property("duplicate"), root.property("renamed"),
            root.property("deleted")) == (True, False, True, True)
    assert qml_value(root, "types")[-1] == {"text": "[«LLM»] Yours", "value": "llm:t1"}
    assert qml_value(root, "nameChecks") == [True, False]
    assert config.get("translate.template.t1")["openai_append"] is False
    assert config.get("translator.deepl.api_key") == "dk"
    assert root.property("listChanges") == 5
    wait_until(lambda: qml_value(root, "finished"))
    assert qml_value(root, "finished") == [[False, "DeepL 需要 API 密钥"]]
    del engine


def test_interpreter_exits_while_a_test_runs(tmp_path):
    """A daemon test thread still waiting for its answer does not keep the process alive,
    and nothing aborts when the interpreter goes away under it."""
    import subprocess
    import sys
    code = f"""
import sys, time
sys.path.insert(0, {str(pathlib.Path(__file__).parents[1])!r})
from PyQt6.QtCore import QCoreApplication
app = QCoreApplication([])
from translation_services import ChatService
from velmora_gui.core.translator_settings import TranslatorSettings
service = ChatService(reply=lambda request: (time.sleep(1.5), "狐")[1])
service.start()
settings = TranslatorSettings()
settings.testTranslator("llm", "custom", "m", service.base_url + "/v1", "k")
time.sleep(0.3)
print("leaving")
"""
    env = dict(__import__("os").environ, VELMORA_CONFIG_DIR=str(tmp_path))
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60, env=env)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "leaving"
