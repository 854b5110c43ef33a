# Reruns of permission tests under an ordinary user, where running as root would hide a fault.
