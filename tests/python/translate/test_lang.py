"""Language table: lookups in any letter case, nothing else normalised."""

import pytest

from tindra.utils import lang


@pytest.mark.parametrize("code, name", [
    ("zh", "chinese"), ("ZH", "chinese"), ("Zh", "chinese"), ("jw", "javanese"),
    ("HAW", "hawaiian"), ("yue", "cantonese"),
    ("zh-Hans", "unknown"), ("zh-CN", "unknown"), ("", "unknown"), (" zh", "unknown"),
    ("jv", "unknown"),
])
def test_get_lang_name(code, name):
    assert lang.get_lang_name(code) == name


@pytest.mark.parametrize("name, code", [
    ("english", "en"), ("ENGLISH", "en"), ("Haitian Creole", "ht"), ("HAITIAN CREOLE", "ht"),
    ("mandarin", "xxx"), ("castilian", "xxx"), ("haitian  creole", "xxx"),
])
def test_get_lang_code(name, code):
    assert lang.get_lang_code(name) == code


@pytest.mark.parametrize("code, expected", [
    ("zh", True), ("JA", True), ("Ko", True), ("YUE", True),
    ("zh-Hant", False), ("ja-JP", False), ("en", False), ("", False),
])
def test_is_cjk_lang(code, expected):
    assert lang.is_cjk_lang(code) is expected


def test_tables():
    assert len(lang.LANGUAGES) == 100
    assert list(lang.LANGUAGES)[:3] == ["en", "zh", "de"]
    assert list(lang.LANGUAGES.items())[-3:] == [("jw", "javanese"), ("su", "sundanese"),
                                                ("yue", "cantonese")]
    assert [c for c in lang.LANGUAGES if len(c) != 2] == ["haw", "yue"]
    assert lang.LANGUAGES_REVERSE == {name: code for code, name in lang.LANGUAGES.items()}
    assert lang.CJK_LANG_CODES == {"zh", "ja", "ko", "yue"}
    for code, name in lang.LANGUAGES.items():
        assert lang.get_lang_code(name) == code and lang.get_lang_name(code) == name


@pytest.mark.parametrize("function", [lang.get_lang_name, lang.get_lang_code, lang.is_cjk_lang])
@pytest.mark.parametrize("value", [None, b"zh", 1])
def test_refuses_non_text(function, value):
    with pytest.raises(TypeError):
        function(value)
    with pytest.raises(TypeError):
        function()
