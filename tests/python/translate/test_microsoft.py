"""Microsoft translator against a local stand-in of the Edge translation endpoint."""

import logging

import pytest
from translation_services import Answer, closed_port, dripping, endless, json_answer

from tindra import RetryConfig, TranslatorConfig
from tindra.base import APIError, TimeoutError
from tindra.translators.microsoft import UA_CHROME, MicrosoftTranslator, Response


@pytest.fixture
def make(microsoft_service, monkeypatch):
    monkeypatch.setattr(MicrosoftTranslator, "TRANSLATE_URL", microsoft_service.url)

    def make(source="auto", target="zh", proxy=None, retry_delay=0.5):
        translator = MicrosoftTranslator(TranslatorConfig(
            translator_type="microsoft", source_lang=source, target_lang=target, proxy=proxy,
            retry=RetryConfig(max_retries=0, retry_delay=retry_delay)))
        translator._ensure_setup()
        return translator

    return make


def test_request_and_answer(make, microsoft_service):
    assert make().translate("one\n\nthree") == "zh-Hans:one\nzh-Hans:\nzh-Hans:three"
    [request] = microsoft_service.requests
    assert request.method == "POST"
    assert request.path == "/translate/translatetext?from=&to=zh-Hans&isEnterpriseClient=false"
    assert request.headers["User-Agent"] == UA_CHROME
    assert request.headers["Content-Type"] == "application/json"
    assert request.json == ["one", "", "three"]


@pytest.mark.parametrize("source, target, sent", [
    ("auto", "zh", ("", "zh-Hans")),
    ("yue", "en", ("zh-Hant", "en")),
    ("en", "yue", ("en", "zh-Hant")),
    ("ja", "auto", ("ja", "auto")),
])
def test_language_codes(make, microsoft_service, source, target, sent):
    make(source, target).translate("x")
    query = microsoft_service.requests[0].query
    assert (query["from"][0], query["to"][0]) == sent


def test_empty_text_makes_no_request(make, microsoft_service):
    assert make()._translate_text("", "auto", "zh-Hans") == ""
    assert microsoft_service.requests == []


WARNING = "微软翻译返回条数与请求不一致: 请求 3 条, 返回 {} 条"


@pytest.mark.parametrize("answer, result, received", [
    ([{"translations": [{"text": "A"}]}], "A\nb\nc", 1),
    ([{"translations": [{"text": t}]} for t in "ABCD"], "A\nB\nC", 4),
    ([{"translations": []}, {"translations": None}, {"translations": False}], "a\nb\nc", None),
    ([{}, "B", {"translations": ["C"]}], "a\nb\nc", None),
    ([{"translations": [{"to": "x"}]}, {"translations": [{"text": "\u3000in  side \n"}]},
      {"translations": [{"text": "   "}, {"text": "ignored"}]}], "\nin  side\n", None),
    ([{"translations": [{"text": 5}]}, {"translations": [{"text": True}]},
      {"translations": [{"text": None}]}], "5\nTrue\nNone", None),
])
def test_answer_assembly(make, microsoft_service, caplog, answer, result, received):
    microsoft_service.answer = lambda request: json_answer(answer)
    caplog.set_level(logging.DEBUG, logger="tindra")
    assert make()._translate_text("a\nb\nc", "en", "de") == result
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == ([WARNING.format(received)] if received else [])


@pytest.mark.parametrize("answer, message", [
    (Answer(500, ("é" * 150 + "x" * 100).encode()), "微软翻译 HTTP 500: " + "é" * 150 + "x" * 50),
    (Answer(201, b"created"), "微软翻译 HTTP 201: created"),
    (Answer(404, b""), "微软翻译 HTTP 404: "),
    (Answer(200, b"<html>busy</html>"), "微软翻译返回非 JSON: <html>busy</html>"),
    (Answer(200, b'{"translations": []}'), "微软翻译返回结构异常: dict"),
    (Answer(200, b'"text"'), "微软翻译返回结构异常: str"),
])
def test_answer_errors(make, microsoft_service, caplog, answer, message):
    microsoft_service.answer = lambda request: answer
    caplog.set_level(logging.DEBUG, logger="tindra")
    with pytest.raises(APIError) as caught:
        make().translate("a")
    assert str(caught.value) == message
    if "非 JSON" in message:
        assert isinstance(caught.value.__cause__, ValueError)
    if "结构异常" not in message:
        assert ("DEBUG", message) in [(r.levelname, r.getMessage()) for r in caplog.records]


def test_refused_connection(make, monkeypatch):
    monkeypatch.setattr(MicrosoftTranslator, "TRANSLATE_URL",
                        f"http://127.0.0.1:{closed_port()}/translate/translatetext")
    with pytest.raises(TimeoutError, match="^微软翻译请求失败: ") as caught:
        make().translate("a")
    assert isinstance(caught.value.__cause__, OSError)


def test_slow_answer_times_out(make, microsoft_service):
    microsoft_service.answer = lambda request: json_answer([], delay=2.0)
    with pytest.raises(TimeoutError, match="^微软翻译请求失败: .*timed out"):
        make(retry_delay=0.03).translate("a")


def test_dripping_answer_ends_at_the_request_deadline(make, microsoft_service):
    # Every byte comes well within the per-phase limit (0.1 s), so only a limit on the whole
    # request ends the call; left alone, the drip ends after about 3 s with a valid answer.
    microsoft_service.respond = dripping(b" " * 150 + b"[]", 0.02)
    with pytest.raises(TimeoutError, match="^微软翻译请求失败: .*timed out"):
        make(retry_delay=0.01).translate("a")


def test_endless_answer_ends_at_the_size_bound(make, microsoft_service):
    # The per-phase limit (5 s) and the deadline (20 s) are far off: only the bound ends it.
    microsoft_service.respond = endless
    with pytest.raises(TimeoutError, match="^微软翻译请求失败: Answer larger than 8388608 bytes$"):
        make().translate("a")


def test_client_settings(make):
    client = make(proxy="http://127.0.0.1:3128", retry_delay=0.25)._client
    assert (client.timeout, client.proxy) == (2.5, "http://127.0.0.1:3128")
    assert make()._client.proxy is None


def test_json_or_raise(make):
    translator = make()
    assert translator._json_or_raise(Response(200, b'[{"a": [1, 2.5, null]}]')) == [
        {"a": [1, 2.5, None]}]
    with pytest.raises(APIError, match="^微软翻译 HTTP 503: down$"):
        translator._json_or_raise(Response(503, b"down"))


def test_argument_kinds(make):
    translator = make()
    with pytest.raises(TypeError, match="text must be str"):
        translator._translate_text(b"a", "auto", "zh")
    with pytest.raises(TypeError, match="source_lang must be str"):
        translator._convert_lang(None, "zh")
