import os
import sys

# Tests run against the installed module; DORNVEX_BUILD_DIR points them at a
# development build tree instead (a directory holding the built extension).
_build = os.environ.get("DORNVEX_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.abspath(_build))
