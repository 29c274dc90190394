"""Package of compiled modules."""
