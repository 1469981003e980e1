"""Stand-in for the backend's utility library."""
