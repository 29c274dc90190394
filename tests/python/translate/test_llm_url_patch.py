"""The no-append URL mode of the OpenAI client, checked against a local chat endpoint."""

import openai
import pytest
from openai._base_client import BaseClient

from tindra.utils import llm_url_patch


@pytest.fixture(autouse=True)
def patch_on_after():
    yield
    llm_url_patch.enable_patch()


def chat(base_url, no_append=None):
    client = openai.OpenAI(api_key="sk-test", base_url=base_url, max_retries=0, timeout=10)
    if no_append is not None:
        client._no_append_mode = no_append
    try:
        reply = client.chat.completions.create(model="m", messages=[{"role": "user", "content": "x"}])
        return reply.choices[0].message.content
    finally:
        client.close()


@pytest.mark.parametrize("suffix, no_append, path", [
    ("/custom/endpoint", True, "/custom/endpoint"),
    ("/custom/endpoint///", True, "/custom/endpoint"),
    # The client itself puts a "/" at the end of its base URL's path, before the query.
    ("/custom/endpoint?api-version=2", True, "/custom/endpoint/?api-version=2"),
    ("/v1", None, "/v1/chat/completions"),
    ("/v1/", False, "/v1/chat/completions"),
    ("/v1", 0, "/v1/chat/completions"),
])
def test_request_path(chat_service, suffix, no_append, path):
    assert chat(chat_service.base_url + suffix, no_append) == chat_service.reply
    assert [r.path for r in chat_service.requests] == [path]


def test_disable_restores_the_library_rule(chat_service):
    llm_url_patch.disable_patch()
    assert BaseClient._prepare_url is llm_url_patch._original_prepare_url
    chat(chat_service.base_url + "/custom/endpoint", no_append=True)
    assert chat_service.requests[-1].path == "/custom/endpoint/chat/completions"


def test_switching():
    assert llm_url_patch._patch_enabled is True
    assert BaseClient._prepare_url is llm_url_patch._no_append_prepare_url
    original = llm_url_patch._original_prepare_url
    llm_url_patch.enable_patch()  # already on: nothing is saved anew
    assert llm_url_patch._original_prepare_url is original
    llm_url_patch.disable_patch()
    llm_url_patch.disable_patch()
    assert BaseClient._prepare_url is original and llm_url_patch._patch_enabled is False
    assert llm_url_patch._original_prepare_url is original
    llm_url_patch.enable_patch()
    assert BaseClient._prepare_url is llm_url_patch._no_append_prepare_url
    assert llm_url_patch._original_prepare_url is original


def test_url_must_be_text():
    client = openai.OpenAI(api_key="sk-test", base_url="http://127.0.0.1:9/v1")
    client._no_append_mode = True
    with pytest.raises(TypeError):
        client._prepare_url(b"/chat/completions")
    client.close()
