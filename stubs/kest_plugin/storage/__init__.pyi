"""Module for kest_plugin storage interface."""
