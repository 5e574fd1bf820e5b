"""The base of the synthesizer's models.

A model covers a fixed set of columns of a table, described by the
``MetaCollection`` it is built from.  Every model can report its columns
(``cols``), be fitted in memory (``fit``) or through Spark (``fit_spark``),
draw rows (``sample``) and describe itself by a config dictionary
(``get_config`` / ``from_config``).

The base also serves as the second base of the deep table model, after Keras's
functional-model class.  There it runs before Keras has initialised the object
and without a name, so it leaves the name to Keras and stores the meta
collection without touching anything Keras owns.
"""
from typing import Any, Dict, List, Optional

__all__ = ["Model"]


class Model:
    """Base of the models: a set of columns described by a meta collection."""

    def __init__(self, profileset, name: Optional[str] = None):
        # Plain instance storage: on a Keras model the base runs before Keras's
        # own initialisation, so no Keras attribute handling may be involved.
        object.__setattr__(self, "_profileset", profileset)
        if name is not None:
            self.name = name

    @property
    def profileset(self):
        """The meta collection of the model's columns."""
        return self._profileset

    @property
    def cols(self) -> List[str]:
        """The names of the features the model covers, in the order it reports them."""
        raise NotImplementedError

    def fit(self, data, epochs, steps_per_epoch, callbacks=None, verbose=0):
        raise NotImplementedError

    def fit_spark(self, frameport, encoderset, profileset, batch_size, epochs, steps_per_epoch, num_workers,
                  callbacks=None, verbose=0):
        raise NotImplementedError

    def sample(self, num_rows, seed=None) -> Dict[str, Any]:
        raise NotImplementedError

    def get_config(self) -> Dict[str, Any]:
        """A new config dictionary holding the model's name."""
        return {"name": self.name}

    @classmethod
    def from_config(cls, config, custom_objects=None):
        raise NotImplementedError

    def get_callbacks(self, distributed) -> list:
        """The training callbacks the model brings to a fit; the base brings none."""
        return []
