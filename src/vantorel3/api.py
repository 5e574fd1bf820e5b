"""The programmatic interface of a whole synthesis run, as the ``synthesize`` command
line drives it: read a configuration, train a synthesizer on a table, generate rows."""
import json
from typing import Any, Optional

import pandas as pd

from .mask.veilset import MaskCollection
from .schema import SynthesizerConfig
from .synthesizer.rowforge import TableSynthesizer

__all__ = ["check_masks", "generate", "generate_default_config", "load_and_validate_config", "train"]


def check_masks(config: SynthesizerConfig, columns=None) -> None:
    """Checks the train section's masks without applying them: every entry names a known mask
    type with settings that the mask takes and, when ``columns`` (the table's column names) is
    given, only columns of the table.  A problem raises ValueError naming the entry."""
    masks = config.train.masks
    if masks is None:
        return
    try:
        MaskCollection.check_config(masks, columns)
    except ValueError as error:
        raise ValueError(f"train.masks: {error}") from None


def train(df, config: SynthesizerConfig):
    """Builds a ``TableSynthesizer`` from ``df`` with the train section's settings (meta and
    model overrides, quantiles, category thresholds) and fits it with the configuration's
    hyperparameters; the train section's masks are applied to ``df`` first."""
    if config.train.masks:
        df = MaskCollection.from_config(config.train.masks).transform(df)
    synthesizer = TableSynthesizer.from_df(df, config=config.train.get_train_config())
    hyper = config.hyperparameters
    synthesizer.fit(
        df,
        batch_size=hyper.batch_size,
        epochs=hyper.epochs,
        steps_per_epoch=hyper.steps_per_epoch,
        num_workers=hyper.num_workers,
        verbose=hyper.verbose,
    )
    return synthesizer


def generate(synthesizer, config: SynthesizerConfig, spark=None):
    """Samples the configuration's number of rows (by default as many as the training
    table had) from a trained synthesizer; a synthesizer trained on a Spark DataFrame
    needs the Spark session ``spark`` and returns a Spark DataFrame."""
    section = config.generate
    return synthesizer.sample(num_rows=section.num_rows, seed=section.seed, spark=spark)


def generate_default_config(df=None) -> Any:
    """The default configuration for the table ``df`` (pandas or Spark), as plain
    dictionaries, lists and scalars that a YAML writer can dump: every setting with its
    default, the row count to generate the table's, and a batch size no larger than the
    table.  Without a table (None) the settings that depend on it keep their defaults."""
    config = SynthesizerConfig(train={"masks": []})
    if df is not None:
        num_rows = len(df) if isinstance(df, pd.DataFrame) else df.count()
        if num_rows > 0:
            config.generate.num_rows = num_rows
            config.hyperparameters.batch_size = min(config.hyperparameters.batch_size, num_rows)
    # Through JSON, so that only plain values (no enumeration members or records) remain.
    return json.loads(config.json())


def load_and_validate_config(content: Optional[Any]) -> SynthesizerConfig:
    """A ``SynthesizerConfig`` from the parsed content of a configuration file: None
    (no file, or an empty one) gives the defaults; otherwise the content must be a
    mapping of sections.  An invalid one raises pydantic's ValidationError (an unknown
    setting included); masks that name an unknown type or settings the mask does not
    take, or a ``masks`` that is no list, raise ValueError."""
    if content is None:
        return SynthesizerConfig()
    if not isinstance(content, dict):
        raise TypeError(f"The configuration must be a mapping of sections, got {type(content).__name__}")
    config = SynthesizerConfig.parse_obj(content)
    check_masks(config)  # refuses a mask that would only fail once training starts
    return config
