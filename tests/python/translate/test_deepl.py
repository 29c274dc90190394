"""DeepL translator through the real DeepL client, against a local stand-in of the API."""

import deepl
import deepl.http_client
import pytest
from translation_services import Answer, dripping, endless

from tindra import RetryConfig, TranslatorConfig
from tindra.base import APIError, TimeoutError, TranslationError
from tindra.translators.deepl import DEEPL_SUPPORTED_LANGS, DeepLTranslator


@pytest.fixture
def make(deepl_service, monkeypatch):
    # The client's own back-off would retry 429 and 5xx answers for seconds.
    monkeypatch.setattr(deepl.http_client, "max_network_retries", 0)

    def make(source="auto", target="zh", api_key="dk-test", retry_delay=0.5, setup=True):
        translator = DeepLTranslator(TranslatorConfig(
            translator_type="deepl", source_lang=source, target_lang=target, api_key=api_key,
            api_domain=deepl_service.server_url,
            retry=RetryConfig(max_retries=0, retry_delay=retry_delay)))
        if setup:
            translator._ensure_setup()
        return translator

    return make


@pytest.mark.parametrize("api_key", [None, ""])
def test_key_required(make, deepl_service, api_key):
    translator = make(api_key=api_key, setup=False)
    with pytest.raises(TranslationError, match="^DeepL 翻译器需要 API 密钥$") as caught:
        translator.translate("hello")
    assert caught.value.retryable is False
    assert deepl_service.requests == []


@pytest.mark.parametrize("source, target, converted", [
    ("yue", "yue", ("zh", "ZH-HANT")),
    ("en", "zh", ("en", "ZH")),
    ("auto", "pt", ("auto", "PT-PT")),
    ("ja", "en", ("ja", "EN-US")),
    ("Yue", "nb", ("Yue", "NB")),
])
def test_convert_lang(make, source, target, converted):
    assert make()._convert_lang(source, target) == converted


def test_supported_targets(make):
    translator = make()
    assert len(DEEPL_SUPPORTED_LANGS) == 32
    assert [translator._is_lang_supported(c) for c in ("zh-hant", "nb", "EN", "ar", "en-gb")] == [
        True, True, True, False, False]


@pytest.mark.parametrize("source, target, sent_source, sent_target", [
    ("auto", "zh", None, "ZH"),
    ("yue", "en", "zh", "EN-US"),
    ("en", "yue", "en", "ZH-HANT"),
])
def test_request(make, deepl_service, source, target, sent_source, sent_target):
    translator = make(source, target)
    calls = []
    original = translator._translator.translate_text

    def spy(text, **kwargs):
        calls.append((text, kwargs))
        return original(text, **kwargs)

    translator._translator.translate_text = spy
    assert translator.translate("line one\nline two") == f"{sent_target}:line one\nline two"
    assert calls == [("line one\nline two", {"source_lang": sent_source,
                                             "target_lang": sent_target})]
    [request] = deepl_service.requests
    assert request.json["text"] == ["line one\nline two"]
    assert request.headers["Authorization"] == "DeepL-Auth-Key dk-test"


def test_unsupported_target(make, deepl_service):
    with pytest.raises(TranslationError, match="^DeepL 不支持目标语言: AR$") as caught:
        make(target="ar").translate("hello")
    assert caught.value.retryable is False
    assert deepl_service.requests == []


@pytest.mark.parametrize("answer, error, message", [
    (Answer(456, b"{}"), TranslationError, "DeepL 配额已用尽"),
    (Answer(429, b"{}"), TimeoutError, "DeepL 翻译超时: Too many requests"),
    (Answer(503, b"{}"), TimeoutError, "DeepL 翻译超时: Service unavailable"),
    (Answer(500, b"{}"), APIError, "DeepL 翻译失败: Unexpected status code: 500"),
    (Answer(403, b"{}"), APIError, "DeepL 翻译失败: Authorization failure"),
    (Answer(400, b'{"message": "bad target"}'), APIError, "DeepL 翻译失败: Bad request"),
])
def test_service_failures(make, deepl_service, answer, error, message):
    deepl_service.answer = lambda request: answer
    with pytest.raises(error) as caught:
        make().translate("hello")
    assert str(caught.value).startswith(message)
    assert isinstance(caught.value.__cause__, deepl.DeepLException)
    if error is TranslationError:
        assert caught.value.retryable is False
        assert isinstance(caught.value.__cause__, deepl.QuotaExceededException)


def test_slow_answer_times_out(make, deepl_service):
    deepl_service.answer = lambda request: Answer(200, b"{}", delay=2.0)
    with pytest.raises(TimeoutError, match="^DeepL 翻译超时: Request timed out"):
        make(retry_delay=0.03).translate("hello")


def test_dripping_answer_ends_at_the_request_deadline(make, deepl_service):
    # Every byte comes well within the per-phase limit (0.3 s), so only the limit on the whole
    # request (1.2 s) ends the call; left alone, the drip ends after about 3 s with a valid
    # answer.
    body = (b'{"translations": [{"detected_source_language": "EN", "text": "x", '
            b'"billed_characters": 5}]}')
    deepl_service.respond = dripping(b" " * (150 - len(body)) + body, 0.02)
    with pytest.raises(TimeoutError, match="^DeepL 翻译超时: Request timed out: .*before the "
                                           "request completed$"):
        make(retry_delay=0.03).translate("hello")


def test_endless_answer_ends_at_the_size_bound(make, deepl_service):
    deepl_service.respond = endless
    with pytest.raises(APIError, match="^DeepL 翻译失败: Request failed: Answer larger than "
                                       "8388608 bytes$"):
        make().translate("hello")


def test_other_errors_pass_unchanged(make):
    translator = make()

    def broken(text, **kwargs):
        raise KeyError("inside the client")

    translator._translator.translate_text = broken
    with pytest.raises(KeyError, match="inside the client"):
        translator.translate("hello")


def test_argument_kinds(make):
    translator = make()
    with pytest.raises(TypeError, match="target must be str"):
        translator._translate_text("a", "auto", None)
    with pytest.raises(TypeError, match="lang_code must be str"):
        translator._is_lang_supported(1)
