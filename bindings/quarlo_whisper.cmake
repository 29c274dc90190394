# Extension modules of the quarlo_whisper package.
velmora_add_pymodule(quarlo_whisper.engines.whispercpp_backend
  SOURCES quarlo_whisper/engines/whispercpp_backend.cc)
velmora_add_pymodule(quarlo_whisper.engines.fasterwhisper_backend
  SOURCES quarlo_whisper/engines/fasterwhisper_backend.cc)
velmora_add_pymodule(quarlo_whisper.engines.sherpa_backend
  SOURCES quarlo_whisper/engines/sherpa_backend.cc)
velmora_add_pymodule(quarlo_whisper.engines.segmented_transcribe
  SOURCES quarlo_whisper/engines/segmented_transcribe.cc)
velmora_add_pymodule(quarlo_whisper.vad.silero_runner SOURCES quarlo_whisper/vad/silero_runner.cc)
velmora_add_pymodule(quarlo_whisper.vad.smoothing SOURCES quarlo_whisper/vad/smoothing.cc)
velmora_add_pymodule(quarlo_whisper.models.builtin_catalog
  SOURCES quarlo_whisper/models/builtin_catalog.cc)
velmora_add_pymodule(quarlo_whisper.models.installation
  SOURCES quarlo_whisper/models/installation.cc)
velmora_add_pymodule(quarlo_whisper.models.repo_fetcher
  SOURCES quarlo_whisper/models/repo_fetcher.cc)
velmora_add_pymodule(quarlo_whisper.models.repo_publisher
  SOURCES quarlo_whisper/models/repo_publisher.cc)

# The catalog export of the built-in manifests, where the model service looks for its default
# catalog source: <import tree>/repos/quarlo_whisper/output/model_catalog.json.
set(VELMORA_CATALOG_EXPORT ${VELMORA_PYTHON_TREE}/repos/quarlo_whisper/output/model_catalog.json)
file(GLOB VELMORA_CATALOG_MANIFESTS CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/python/quarlo_whisper/models/catalog/*.json)
add_custom_command(OUTPUT ${VELMORA_CATALOG_EXPORT}
  COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${VELMORA_PYTHON_TREE}
          ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/export_model_catalog.py
          ${VELMORA_CATALOG_EXPORT}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/export_model_catalog.py ${VELMORA_CATALOG_MANIFESTS}
          pymod_quarlo_whisper_models_repo_publisher pymod_quarlo_whisper_models_builtin_catalog
          velmora_python_tree
  COMMENT "Exporting the model catalog")
add_custom_target(velmora_model_catalog ALL DEPENDS ${VELMORA_CATALOG_EXPORT})
install(FILES ${VELMORA_CATALOG_EXPORT} DESTINATION repos/quarlo_whisper/output)
