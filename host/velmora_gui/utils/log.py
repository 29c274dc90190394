"""Stand-in for the host application's GUI-side log module."""

import logging

logger = logging.getLogger("velmora.gui")
