"""Running models: each in an isolated worker process, locally or as tasks on a Dask cluster.

``options`` says what a run asks of every model, ``model`` runs one model
from file to result, ``worker`` is one model's isolated process, ``local``
the loop over many, ``cluster`` the Dask mode.
"""
