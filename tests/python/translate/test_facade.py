"""The translation facade translates lists of lines through every translator type against the
local services, with the base's retries."""

import deepl.http_client
import pytest
from translation_services import Answer, in_turn, json_answer

from tindra import LLMConfig, RetryConfig, Tindra, TranslatorConfig
from tindra.base import APIError
from tindra.translators.microsoft import MicrosoftTranslator

LINES = ["good morning", "two\nlines", ""]


@pytest.fixture(autouse=True)
def no_client_backoff(monkeypatch):
    monkeypatch.setattr(deepl.http_client, "max_network_retries", 0)


def facade(translator_type, max_retries=0, retry_delay=0.05, **fields):
    return Tindra(TranslatorConfig(translator_type=translator_type, source_lang="en",
                                   target_lang="zh", retry=RetryConfig(max_retries, retry_delay),
                                   **fields))


def test_microsoft(microsoft_service, monkeypatch):
    monkeypatch.setattr(MicrosoftTranslator, "TRANSLATE_URL", microsoft_service.url)
    assert facade("microsoft").translate(LINES).texts == [
        "zh-Hans:good morning", "zh-Hans:two\nzh-Hans:lines", ""]


def test_deepl(deepl_service):
    texts = facade("deepl", api_key="dk", api_domain=deepl_service.server_url).translate(LINES[:2])
    assert texts.texts == ["ZH:good morning", "ZH:two\nlines"]


@pytest.mark.parametrize("base, append, path", [
    ("/v1", True, "/v1/chat/completions"),
    ("/gateway/chat/completions/", False, "/gateway/chat/completions"),
])
def test_llm(chat_service, base, append, path):
    chat_service.reply = lambda request: "译:" + request.json["messages"][-1]["content"].split(
        '"""\n')[1].rstrip('"\n')
    llm = LLMConfig(provider="custom", model="m", api_key="sk", openai_append=append)
    llm.base_url = chat_service.base_url + base
    texts = facade("llm", llm=llm).translate(LINES[:2]).texts
    assert texts == ["译:good morning", "译:two\nlines"]
    assert {r.path for r in chat_service.requests} == {path}


def test_retries_of_the_base(microsoft_service, deepl_service, chat_service, monkeypatch):
    monkeypatch.setattr(MicrosoftTranslator, "TRANSLATE_URL", microsoft_service.url)
    # A time-out, then an answer: retried.
    microsoft_service.answer = in_turn(json_answer([], delay=1.0),
                                       microsoft_service.default_answer)
    assert facade("microsoft", 1, 0.02).translate(["a"]).texts == ["zh-Hans:a"]
    # Too many requests, then an answer: retried.
    deepl_service.answer = in_turn(Answer(429, b"{}"), deepl_service.default_answer)
    assert facade("deepl", 1, api_key="dk", api_domain=deepl_service.server_url).translate(
        ["a"]).texts == ["ZH:a"]
    assert len(deepl_service.requests) == 2
    chat_service.answer = in_turn(Answer(429, b"{}"), chat_service.default_answer)
    llm = LLMConfig(model="m", api_key="sk")
    llm.base_url = chat_service.base_url + "/v1"
    assert facade("llm", 1, llm=llm).translate(["a"]).texts == [chat_service.reply]
    # An answer that is wrong is not retried.
    microsoft_service.requests.clear()
    microsoft_service.answer = lambda request: Answer(500, b"broken")
    with pytest.raises(APIError):
        facade("microsoft", 3).translate(["a"])
    assert len(microsoft_service.requests) == 1


def test_default_server_from_the_environment(deepl_service, monkeypatch):
    monkeypatch.setenv("TINDRA_API_DOMAIN", deepl_service.server_url)
    assert Tindra(TranslatorConfig(translator_type="deepl", target_lang="de", api_key="dk")
                  ).translate(["a"]).texts == ["DE:a"]
