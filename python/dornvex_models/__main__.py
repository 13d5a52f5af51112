"""``python -m dornvex_models`` runs the ``dornvex`` command."""

import sys

from .cli import main

sys.exit(main())
