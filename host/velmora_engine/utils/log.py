"""Stand-in for the host application's engine-side log module.

Standard ``logging`` underneath, so tests can capture records by logger name.
"""

import logging

logger = logging.getLogger("velmora.engine")


def get_logger():
    return logger
