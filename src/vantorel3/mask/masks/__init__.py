"""The nine privacy masks."""
from .binningveil import BucketingMask, CustomisedBucket
from .blackoutveil import RedactionMask
from .clockpartveil import TimeExtractionMask, TimePart
from .dayslideveil import DateShiftMask
from .keyeddigestveil import CryptographicHashingMask
from .shapecipherveil import FormatPreservingEncryptionMask
from .shapedigestveil import FormatPreservingHashingMask
from .stablecipherveil import DeterministicEncryptionMask
from .substituteveil import ReplacementMask

__all__ = [
    "BucketingMask",
    "CryptographicHashingMask",
    "CustomisedBucket",
    "DateShiftMask",
    "DeterministicEncryptionMask",
    "FormatPreservingEncryptionMask",
    "FormatPreservingHashingMask",
    "RedactionMask",
    "ReplacementMask",
    "TimeExtractionMask",
    "TimePart",
]
