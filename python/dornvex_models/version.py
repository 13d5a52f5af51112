"""The version of the installed package."""

try:
    from importlib.metadata import PackageNotFoundError, version as _version

    __version__ = _version("dornvex")
except PackageNotFoundError:  # running from a source tree
    __version__ = "unknown"
