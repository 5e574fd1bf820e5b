"""Utilities shared by every part of the package."""
