"""Module for kest_plugin pipeline."""
