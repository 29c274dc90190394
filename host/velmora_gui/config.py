"""Stand-in for the host application's GUI configuration module: the one loaded
configuration store ``cfg``.

The file is ``config.toml`` in the folder named by ``VELMORA_CONFIG_DIR``, else in the user's
configuration folder (``$XDG_CONFIG_HOME/velmora``).
"""

import os

from velmora_gui.settings_store import TomlConfigManager

DEFAULT_CONFIG = {
    "proxy": {"enabled": False, "host": "", "port": 0},
    "translator": {"deepl": {"api_key": ""}},
}


def _config_dir():
    folder = os.environ.get("VELMORA_CONFIG_DIR")
    if not folder:
        base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
        folder = os.path.join(base, "velmora")
    os.makedirs(folder, exist_ok=True)
    return folder


cfg = TomlConfigManager(_config_dir())
cfg.load_config(DEFAULT_CONFIG)
