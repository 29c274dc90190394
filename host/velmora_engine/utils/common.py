"""Stand-in for the host application's engine common-constant module.

The real module belongs to the host; this one carries the values the engine
modules read from it.
"""

APP_NAME = "velmora"
APP_AUTHOR = "tolvik"
DATA_DIR = "data"
OUTPUT_DIR = "data/output"

DEFAULT_MODEL_ID = "whisper-small"
DEFAULT_MODEL_ENGINE = "pywhispercpp"
MODELS_ROOT_ENV = "VELMORA_MODELS_ROOT"
