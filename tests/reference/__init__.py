"""Literal references of the analyses: direct transcriptions of their
defining steps, loop for loop, used only to check the native code."""
