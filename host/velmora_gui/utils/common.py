"""Stand-in for the host application's GUI common module: id generator and project root."""

import os
import re
import uuid

_PROJECT_ROOT = os.environ.get("VELMORA_PROJECT_ROOT") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def get_project_root():
    """Absolute folder of the host's project (its QML, assets and translations)."""
    return _PROJECT_ROOT


def generate_id(name):
    """A new id for a record named ``name``: a slug of the name plus a short random part.

    Ids are single segments of dotted configuration keys, so they never contain ".".
    """
    slug = re.sub(r"[^0-9A-Za-z_-]+", "_", str(name)).strip("_").lower() or "item"
    return f"{slug}_{uuid.uuid4().hex[:8]}"
