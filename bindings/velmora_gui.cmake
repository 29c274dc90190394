# Extension modules of the velmora_gui package.
velmora_add_pymodule(velmora_gui.settings_store SOURCES velmora_gui/settings_store.cc)
velmora_add_pymodule(velmora_gui.utils.deploy_env SOURCES velmora_gui/utils/deploy_env.cc)
velmora_add_pymodule(velmora_gui.utils.resource SOURCES velmora_gui/utils/resource.cc)
velmora_add_pymodule(velmora_gui.utils.shell_open SOURCES velmora_gui/utils/shell_open.cc)
velmora_add_pymodule(velmora_gui.utils.translator_setup SOURCES velmora_gui/utils/translator_setup.cc)

# Qt backends and the subtitle window: velmora_qt plus the Qt handover of bindings/common.
velmora_add_pymodule(velmora_gui.core.caption_styles SOURCES velmora_gui/core/caption_styles.cc
                     LIBS velmora_bindings_qt)
velmora_add_pymodule(velmora_gui.core.caption_window SOURCES velmora_gui/core/caption_window.cc
                     LIBS velmora_bindings_qt)
velmora_add_pymodule(velmora_gui.core.translator_settings
                     SOURCES velmora_gui/core/translator_settings.cc LIBS velmora_bindings_qt)
velmora_add_pymodule(velmora_gui.core.history_index SOURCES velmora_gui/core/history_index.cc)
velmora_add_pymodule(velmora_gui.core.preset_manage SOURCES velmora_gui/core/preset_manage.cc
                     LIBS velmora_bindings_qt)
velmora_add_pymodule(velmora_gui.core.task_browser SOURCES velmora_gui/core/task_browser.cc
                     LIBS velmora_bindings_qt)
velmora_add_pymodule(velmora_gui.generated.catalog_wording
                     SOURCES velmora_gui/generated/catalog_wording.cc LIBS velmora_bindings_qt)
velmora_add_pymodule(velmora_gui.core.model_page SOURCES velmora_gui/core/model_page.cc
                     LIBS velmora_bindings_qt)
