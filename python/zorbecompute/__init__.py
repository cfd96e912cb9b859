"""Client side of the zorbe compute platform; the native parts live in `_native`."""
