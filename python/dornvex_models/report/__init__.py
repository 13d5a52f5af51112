"""What a report run shows and writes: the view of each model, and the outputs that render it.

``view`` holds the format-agnostic entry of one model; ``outputs`` the
outputs of a run behind one interface; ``table`` the terminal table,
``html`` the page, ``figures`` the figures, ``bounds_csv`` the bounds CSV,
``progress`` the progress display.
"""
