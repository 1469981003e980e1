"""Stand-in for the backend's pipeline library."""
