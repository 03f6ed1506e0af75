"""The rules of scripts/verify-release.sh, one concern a module."""
