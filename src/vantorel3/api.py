"""The programmatic interface of a whole synthesis run, as the ``synthesize`` command
line drives it: read a configuration, train a synthesizer on a table, generate rows."""
import json
import random
from typing import Any, List, Optional

import pandas as pd

from .mask.mask import Mask
from .mask.veilset import MaskCollection
from .schema import SynthesizerConfig
from .synthesizer.rowforge import TableSynthesizer
from .utils.typehelpers import get_registry

__all__ = [
    "check_hyperparameters",
    "check_masked_values",
    "check_masks",
    "check_rows_for_workers",
    "generate",
    "generate_default_config",
    "load_and_validate_config",
    "text_columns",
    "train",
]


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


def text_columns(config: SynthesizerConfig) -> List[str]:
    """The columns that the train section's masks of text name (the encryption, hashing,
    redaction and replacement masks), each once, in the order the masks name them: a table
    read from a file gives these columns the text the file holds.  The masks must have
    passed ``check_masks``."""
    masks = config.get_train_kwargs()["masks"]
    if not masks:
        return []
    registry = get_registry(Mask)
    columns = {}
    for entry in masks:
        mask_type = entry["type"]
        mask_cls = registry[mask_type] if isinstance(mask_type, str) else mask_type
        if getattr(mask_cls, "_reads_text", False):
            columns.update(dict.fromkeys(entry["columns"]))
    return list(columns)


def check_masked_values(df, config: SynthesizerConfig) -> None:
    """Masks the Spark DataFrame ``df`` with the train section's masks, in their order, and
    raises ValueError naming the mask and the column of the first value a mask refuses;
    the message never holds a value.  It runs Spark jobs but fails none, so no value reaches
    Spark's logs either.  A pandas DataFrame is not checked: masking it raises at once, in
    the caller's process."""
    if not config.train.masks or isinstance(df, pd.DataFrame):
        return
    state = random.getstate()  # building a date-shift mask reseeds the generator
    try:
        collection = MaskCollection.from_config(config.train.masks)
    finally:
        random.setstate(state)
    for mask in collection.masks.values():
        refusal = mask._spark_refusal(df)
        if refusal is not None:
            raise ValueError(refusal)
        df = mask.transform(df)


def check_hyperparameters(config: SynthesizerConfig) -> None:
    """Refuses the hyperparameters that training refuses whatever the table: a batch size that
    cannot be split evenly over several workers, at least 8 rows each.  Raises ValueError naming
    both settings."""
    hyper = config.hyperparameters
    try:
        TableSynthesizer._check_distributed_args(batch_size=hyper.batch_size, num_workers=hyper.num_workers)
    except ValueError as error:
        message = str(error).strip()
        raise ValueError(f"batch_size {hyper.batch_size} with num_workers {hyper.num_workers}: {message}") from None


def check_rows_for_workers(df, config: SynthesizerConfig) -> None:
    """Refuses a table too small for the configuration's training workers before training:
    several workers need at least 8 rows each.  The rows of a Spark DataFrame are counted (a
    Spark job) only when more than one worker trains.  Raises ValueError naming the row
    count and the worker count."""
    num_workers = config.hyperparameters.num_workers
    if num_workers <= 1:
        return
    num_rows = len(df) if isinstance(df, pd.DataFrame) else df.count()
    try:
        TableSynthesizer._rows_for_workers(num_rows=num_rows, num_workers=num_workers)
    except ValueError as error:
        raise ValueError(f"hyperparameters.num_workers: {error}") from None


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
