"""Both translators use exactly the configured proxy (never one of the environment), pass its
credentials to it, and never log a key or a proxy password."""

import base64
import logging

import deepl.http_client
import pytest

from tindra import RetryConfig, Tindra, TranslatorConfig
from tindra.translators.microsoft import MicrosoftTranslator

PASSWORD = "pw-s3cret"
DEEPL_KEY = "dk-s3cret-key"
ENV_PROXY_VARIABLES = ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                       "all_proxy")


@pytest.fixture
def services(microsoft_service, deepl_service, monkeypatch):
    monkeypatch.setattr(MicrosoftTranslator, "TRANSLATE_URL", microsoft_service.url)
    monkeypatch.setattr(deepl.http_client, "max_network_retries", 0)
    for name in ENV_PROXY_VARIABLES + ("NO_PROXY", "no_proxy"):
        monkeypatch.delenv(name, raising=False)
    return {"microsoft": microsoft_service, "deepl": deepl_service}


def translate(kind, services, proxy):
    config = TranslatorConfig(translator_type=kind, source_lang="en", target_lang="de",
                              proxy=proxy, retry=RetryConfig(max_retries=0, retry_delay=0.5))
    if kind == "deepl":
        config.api_key = DEEPL_KEY
        config.api_domain = services["deepl"].server_url
    return Tindra(config).translate(["hello"]).texts


@pytest.mark.parametrize("kind", ["microsoft", "deepl"])
def test_configured_proxy_is_used_with_its_credentials(kind, services, recording_proxy,
                                                       monkeypatch, caplog):
    caplog.set_level(logging.DEBUG)
    # The environment's exclusion list does not apply to a configured proxy either.
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    proxy = f"http://alice:{PASSWORD}@127.0.0.1:{recording_proxy.port}"
    assert translate(kind, services, proxy) == [("DE:hello" if kind == "deepl" else "de:hello")]
    [relayed] = recording_proxy.requests
    assert relayed.path.startswith(services[kind].base_url + "/")
    credentials = base64.b64encode(f"alice:{PASSWORD}".encode()).decode()
    assert relayed.headers["Proxy-Authorization"] == f"Basic {credentials}"
    assert len(services[kind].requests) == 1
    leaked = [r.getMessage() for r in caplog.records
              if PASSWORD in r.getMessage() or DEEPL_KEY in r.getMessage()]
    assert leaked == []


@pytest.mark.parametrize("kind", ["microsoft", "deepl"])
def test_environment_proxy_is_ignored(kind, services, recording_proxy, monkeypatch):
    for name in ENV_PROXY_VARIABLES:
        monkeypatch.setenv(name, f"http://127.0.0.1:{recording_proxy.port}")
    translate(kind, services, None)
    assert recording_proxy.requests == []
    assert len(services[kind].requests) == 1
