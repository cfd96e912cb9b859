#!/usr/bin/env python3
"""auditwheel, knowing the manylinux policy of the glibc it runs on.

    tools/repair_wheel.py AUDITWHEEL-ARGUMENTS...   (e.g. repair --plat ... WHEEL)

An auditwheel release knows the glibc policies up to the newest glibc it
has seen. The build root follows Debian unstable, whose glibc can be newer,
and its libraries may then use that glibc's newest symbol versions (its
curl calls __memset_explicit_chk of glibc 2.43), so that no known policy
fits them; tools/wheel_contents.py then says which object asks for what.
For each glibc release after the newest known policy, up to the one running
here, this adds the policy auditwheel would define in the same way: the
newest known policy with that glibc's symbol versions allowed. The libraries
a system must provide, and the version limits of libstdc++ and the others,
stay as auditwheel has them. With a policy list that already reaches this
glibc it adds nothing.
"""

import json
import os
import sys
import tempfile

import auditwheel.policy
from auditwheel.libc import Libc
from auditwheel.main import main


def glibc_version():
    major, minor = os.confstr("CS_GNU_LIBC_VERSION").split()[1].split(".")[:2]
    return int(major), int(minor)


def extended(policies):
    newest = max((p for p in policies if p["name"].startswith("manylinux_")),
                 key=lambda p: tuple(int(n) for n in p["name"].split("_")[1:3]))
    major, minor = (int(n) for n in newest["name"].split("_")[1:3])
    system_major, system_minor = glibc_version()
    added = []
    for next_minor in range(minor + 1, system_minor + 1 if system_major == major else minor + 1):
        policy = json.loads(json.dumps(newest))
        policy["name"] = "manylinux_%d_%d" % (major, next_minor)
        policy["aliases"] = []
        policy["priority"] = newest["priority"] - (next_minor - minor)
        for versions in policy["symbol_versions"].values():
            if "GLIBC" in versions:
                versions["GLIBC"] += ["%d.%d" % (major, m) for m in range(minor + 1, next_minor + 1)]
        added.append(policy)
    return policies + added


def use_policies_up_to_this_glibc():
    known = auditwheel.policy._POLICY_JSON_MAP[Libc.GLIBC]
    policies = extended(json.loads(known.read_text()))
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(policies, f)
    auditwheel.policy._POLICY_JSON_MAP[Libc.GLIBC] = type(known)(f.name)
    return f.name


if __name__ == "__main__":
    path = use_policies_up_to_this_glibc()
    try:
        sys.argv[0] = "auditwheel"
        sys.exit(main())
    finally:
        os.unlink(path)
