# Extension modules of the velmora_engine package.
velmora_add_pymodule(velmora_engine.utils.app_paths SOURCES velmora_engine/utils/app_paths.cc)
velmora_add_pymodule(velmora_engine.utils.gpu_probe SOURCES velmora_engine/utils/gpu_probe.cc)
