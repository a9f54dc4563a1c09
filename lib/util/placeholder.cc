// Keeps the object library non-empty until the first subsystem lands.
