"""Privacy masks for pandas and Spark DataFrames.

Importing the package imports the nine masks, so that a mask configuration can
name any of them.
"""
from .mask import Mask
from .masks import (
    BucketingMask,
    CryptographicHashingMask,
    CustomisedBucket,
    DateShiftMask,
    DeterministicEncryptionMask,
    FormatPreservingEncryptionMask,
    FormatPreservingHashingMask,
    RedactionMask,
    ReplacementMask,
    TimeExtractionMask,
    TimePart,
)
from .veilset import MaskCollection

__all__ = [
    "BucketingMask",
    "CryptographicHashingMask",
    "CustomisedBucket",
    "DateShiftMask",
    "DeterministicEncryptionMask",
    "FormatPreservingEncryptionMask",
    "FormatPreservingHashingMask",
    "Mask",
    "MaskCollection",
    "RedactionMask",
    "ReplacementMask",
    "TimeExtractionMask",
    "TimePart",
]
