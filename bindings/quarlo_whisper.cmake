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
