"""The tests of dornvex_models: its readers, analyses, outputs and the ``dornvex`` command.

Their helpers live here (``models_fixtures``: small model files written by
the tests; ``hostile_models``: the command run in child processes;
``browser``: headless Chromium); ``child_process`` is shared with the
module's tests one folder up, which pytest puts on the path.
"""
