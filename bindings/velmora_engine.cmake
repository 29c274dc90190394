# Extension modules of the velmora_engine package.
velmora_add_pymodule(velmora_engine.utils.app_paths SOURCES velmora_engine/utils/app_paths.cc)
velmora_add_pymodule(velmora_engine.utils.gpu_probe SOURCES velmora_engine/utils/gpu_probe.cc)
velmora_add_pymodule(velmora_engine.platform_probe SOURCES velmora_engine/platform_probe.cc)
velmora_add_pymodule(velmora_engine.system_audio_tap SOURCES velmora_engine/system_audio_tap.cc)
velmora_add_pymodule(velmora_engine.audio_input SOURCES velmora_engine/audio_input.cc)
