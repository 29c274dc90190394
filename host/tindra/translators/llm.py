"""Stand-in for the translation library's LLM translator: OpenAI-compatible chat completions
through the ``openai`` client, with the brief prompt template.

With ``openai_append`` false the composed URL is the complete request URL, which the client
reaches through the URL patch's no-append mode; otherwise the client appends the operation's
path to the base URL itself. Each request gets its own client, closed after it.
"""

from __future__ import annotations

# First: it switches the no-append mode on, and without the client library its import error
# names the library and the extra that installs it.
import tindra.utils.llm_url_patch  # noqa: F401, I001

import httpx2
import openai

from tindra import PROVIDER_BASE_URLS, compose_openai_url, register_translator
from tindra.base import APIError, BaseTranslator, TimeoutError, TranslationError
from tindra.prompts.brief import BRIEF_TEMPLATE
from tindra.utils.lang import get_lang_name


@register_translator("llm")
class LLMTranslator(BaseTranslator):
    def _setup(self):
        llm = self.config.llm
        if llm is None or not llm.api_key:
            raise TranslationError("LLM 翻译器需要 API 密钥", retryable=False)
        if llm.openai_append:
            self._base_url = (llm.base_url or PROVIDER_BASE_URLS.get(llm.provider, "")).rstrip("/")
        else:
            self._base_url = compose_openai_url(llm.base_url, False, llm.provider)
        self._timeout = 10 * self.config.retry.retry_delay

    def _client(self):
        llm = self.config.llm
        http_client = httpx2.Client(proxy=self.config.proxy, trust_env=False,
                                    timeout=self._timeout)
        client = openai.OpenAI(api_key=llm.api_key, base_url=self._base_url,
                               http_client=http_client, max_retries=0, timeout=self._timeout)
        if not llm.openai_append:
            client._no_append_mode = True
        return client

    def _translate_text(self, text, source, target):
        if not text:
            return text
        source_name = "auto-detected" if source == "auto" else get_lang_name(source)
        prompt = BRIEF_TEMPLATE["user"].format(source_lang=source_name,
                                               target_lang=get_lang_name(target),
                                               user_input=text)
        try:
            with self._client() as client:
                reply = client.chat.completions.create(
                    model=self.config.llm.model,
                    temperature=self.config.llm.temperature,
                    messages=[{"role": "system", "content": BRIEF_TEMPLATE["system"]},
                              {"role": "user", "content": prompt}])
        except (openai.APITimeoutError, openai.APIConnectionError, openai.RateLimitError) as e:
            raise TimeoutError(f"LLM 翻译请求失败: {e}") from e
        except openai.APIError as e:
            raise APIError(f"LLM 翻译失败: {e}") from e
        content = reply.choices[0].message.content if reply.choices else None
        return (content or "").strip()
