# Extension modules of the tindra package (the translation library's own modules).
velmora_add_pymodule(tindra.prompts.brief SOURCES tindra/prompts/brief.cc)
velmora_add_pymodule(tindra.utils.lang SOURCES tindra/utils/lang.cc)
velmora_add_pymodule(tindra.utils.llm_url_patch SOURCES tindra/utils/llm_url_patch.cc)
velmora_add_pymodule(tindra.translators.deepl SOURCES tindra/translators/deepl.cc)
velmora_add_pymodule(tindra.translators.microsoft SOURCES tindra/translators/microsoft.cc)
