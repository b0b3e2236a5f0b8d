"""``python -m tavirel``: the same as the ``tavirel`` command."""

import sys

from tavirel.cli import main

sys.exit(main())
