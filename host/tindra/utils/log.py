"""Stand-in for the translation library's log module.

Standard ``logging`` underneath, so tests can capture records by logger name.
"""

import logging

logger = logging.getLogger("tindra")
