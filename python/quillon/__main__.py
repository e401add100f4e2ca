"""``python -m quillon``: the command line (see quillon.cli)."""

import sys

from .cli import main

sys.exit(main())
