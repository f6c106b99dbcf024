#!/usr/bin/env python3
"""The layer check rejects every violation planted in layer_fixture/.

Usage: check_layers_rejects.py CHECK_LAYERS FIXTURE_ROOT
"""
import subprocess
import sys

EXPECTED = [
    "engine/picture/picture.hpp:2: includes engine/proto/live/live.hpp: "
    "picture layer must not include modules",
    "engine/picture/picture.hpp:2: includes engine/proto/live/live.hpp: "
    "lv_picture does not declare lvp_live among its dependencies",
    # *_oracle.hpp, a header that includes GoogleTest, testing.hpp and testscene.hpp are test code
    "engine/proto/live/live.cpp:2: includes engine/lumivarn_engine/cmd/cmd_oracle.hpp: "
    "product code includes test code",
    "engine/proto/live/live.cpp:5: includes engine/lumivarn_engine/cmd/scene_helper.hpp: "
    "product code includes test code",
    "engine/proto/live/live.cpp:6: includes engine/lumivarn_engine/cmd/testing.hpp: "
    "product code includes test code",
    "engine/proto/live/live.cpp:8: includes engine/proto/live/testscene.hpp: "
    "product code includes test code",
    # headers named exactly detail.hpp / internal.hpp are internal
    "engine/proto/live/live.cpp:3: includes engine/lumivarn_engine/cmd/detail.hpp: "
    "another module's internal header",
    "engine/proto/live/live.cpp:4: includes engine/lumivarn_engine/cmd/internal.hpp: "
    "another module's internal header",
    "engine/proto/live/live.cpp:7: includes engine/lumivarn_engine/other/other.hpp: "
    "lvp_live does not declare lve_other among its dependencies",
    "lvp_live: the live library links the offline command library lve_cmd",
]


def main():
    check, root = sys.argv[1], sys.argv[2]
    run = subprocess.run([sys.executable, check, root], capture_output=True, text=True)
    got = set(run.stdout.splitlines())
    missing = [line for line in EXPECTED if line not in got]
    extra = sorted(got - set(EXPECTED))
    for line in missing:
        print("not reported: " + line)
    for line in extra:
        print("unexpected: " + line)
    if run.returncode != 1:
        print(f"exit status {run.returncode}, expected 1")
    ok = not missing and not extra and run.returncode == 1
    print(f"{len(EXPECTED) - len(missing)} passed, {len(missing) + len(extra)} failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
