"""The brief prompt template: its texts, keys and fields."""

import string

from tindra.prompts import brief


def test_template_record():
    assert list(brief.BRIEF_TEMPLATE.items()) == [
        ("name", "brief"),
        ("description", "简洁翻译模板，适用于实时翻译"),
        ("system", brief.SYSTEM_INSTRUCTIONS),
        ("user", brief.USER_PROMPT_TEMPLATE),
        ("retry", brief.RETRY_INSTRUCTIONS),
    ]
    assert brief.SYSTEM_INSTRUCTIONS.split("\n") == [
        "You are a professional translator.",
        "Make translations sound natural to native speakers.",
        "Output only the translated text.",
    ]
    assert brief.RETRY_INSTRUCTIONS == (
        "Translation incomplete. Please translate the entire text again.")
    for text in (brief.SYSTEM_INSTRUCTIONS, brief.USER_PROMPT_TEMPLATE, brief.RETRY_INSTRUCTIONS):
        assert text == text.strip()


def test_user_prompt_fields():
    fields = [f for _, f, _, _ in string.Formatter().parse(brief.USER_PROMPT_TEMPLATE) if f]
    assert sorted(fields) == ["source_lang", "target_lang", "user_input"]
    prompt = brief.USER_PROMPT_TEMPLATE.format(source_lang="English", target_lang="Chinese",
                                               user_input="line one\nline two")
    assert prompt.split("\n") == [
        "Translate from English to Chinese.",
        "If source language is incorrect, infer it automatically.",
        "",
        "Text:",
        '"""',
        "line one",
        "line two",
        '"""',
    ]


def test_empty_text_leaves_an_empty_line():
    prompt = brief.USER_PROMPT_TEMPLATE.format(source_lang="a", target_lang="b", user_input="")
    assert prompt.endswith('"""\n\n"""')
