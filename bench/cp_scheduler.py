#!/usr/bin/env python3
"""Scheduler functions benchmark: the six scheduler functions of `_client`
beside google.protobuf's upb runtime over the same schema
(proto/control_plane, compiled with protoc in a temporary directory), in the
same run, on small, medium and large messages.

    python3 bench/cp_scheduler.py [--seconds S] [--rounds N]

Each side does the same work from and to Python values:
  encode  Python values (texts, numbers, a call or value object) -> bytes:
          ours calls the function, which reads the call or value object's
          message in place; upb builds the message from the same values and
          serializes it, the call or value copied in from its message object
          (a upb message cannot hold another without copying it).
  decode  bytes -> the Python values: ours calls the function (a tuple with
          a new call or value object); upb parses the message and reads the
          same fields into a tuple (the call or value as its message).
Prints calls per second of each side and the ratio ours / upb (above 1: ours
is faster); each rate is the best of several short interleaved runs.
"""
import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("CLIENT_BUILD_DIR", os.path.join(ROOT, "build"))
sys.path.insert(0, os.path.join(BUILD, "python"))
sys.path.insert(0, ROOT)

import _client as M  # noqa: E402
from google.protobuf.internal import api_implementation  # noqa: E402
from interleaved import rates  # noqa: E402

from tests.servers import control_plane_schema  # noqa: E402


def make_call(pb, size):
    """A call whose arguments grow with `size`: positional literals, keyword
    values serialized and literal structs, and a serialized function."""
    wf = pb.workflow
    call = wf.FunctionCall()
    t = call.target.serialized
    t.serialized_function = bytes(range(256)) * max(1, size // 4)
    t.serialization_python_version = "3.12.1"
    t.environment = "environments/default"
    t.source.module = "pipelines.train"
    t.source.qualname = "Trainer.fit.<locals>.step"
    t.source.source_path = "/srv/pipelines/train.py"
    t.source.source_sha256 = "ab" * 32
    t.source.status = "ok"
    t.source.parameter_names.extend(f"p{i}" for i in range(2 + size // 4))
    a = call.arguments
    a.SetInParent()
    for i in range(size):
        a.positional.add().literal.number_value = i * 0.5
        a.positional.add().literal.string_value = f"value-{i}"
    for i in range(size // 2 + 1):
        v = a.keyword[f"name_{i}"]
        if i % 2:
            v.serialized.module, v.serialized.qualname = "numpy", "ndarray"
            v.serialized.serialized_value = b"\x93NUMPY" * 20
        else:
            v.literal.struct_value.update({"k": [1, 2.5, "three", None, True], "n": {"x": i}})
    return call


def make_value(pb, size):
    v = pb.workflow.ExecutionValue()
    if size == 0:
        v.literal.number_value = 42.0
    else:
        v.literal.list_value.extend([{"row": i, "name": f"r{i}", "ok": i % 3 == 0} for i in range(size * 4)])
    return v


def cases(pb):
    sc = pb.scheduler
    out = []
    for label, size in (("small", 0), ("medium", 8), ("large", 400)):
        call = make_call(pb, size)
        value = make_value(pb, size)
        req = sc.SchedulerExecutionRequest(root_workflow="workflows/0f1e2d3c", parent_workflow="workflows/99",
                                           call_index=3, workload_credential="credential-" + "x" * 40)
        req.principal.organization_id, req.principal.user_id, req.principal.actor = "org-1", "user-7", "user-7"
        req.principal.email, req.principal.email_verified = "user@example.com", True
        req.call.CopyFrom(call)
        res = sc.SchedulerExecutionResult(status=1, error_message="")
        res.value.CopyFrom(value)
        out.append((label, req, res))
    return out


STATUS_NUMBER = {"completed": 1, "failed": 2}
STATUS_WORD = {1: "completed", 2: "failed"}


def pairs(pb, req, res):
    """(function name, ours, upb) for the six functions on one case."""
    sc = pb.scheduler
    data_req, data_res = req.SerializeToString(), res.SerializeToString()
    p = req.principal
    values = M._decode_scheduler_execution_request(data_req)
    call_obj, call_pb = values[9], req.call
    status, value_obj, error = M._decode_scheduler_execution_result(data_res)
    value_pb = res.value
    assert M._encode_scheduler_execution_request(*values) == data_req
    assert M._encode_scheduler_execution_result(status, value_obj, error) == data_res

    # upb at its quickest: the principal's fields set on the request's own
    # principal (a principal made apart and passed in is copied again), the
    # status words mapped through dicts made once.
    def upb_encode_request():
        m = sc.SchedulerExecutionRequest(root_workflow=values[0], parent_workflow=values[1],
                                         call_index=values[2], workload_credential=values[8])
        q = m.principal
        q.organization_id, q.user_id, q.actor, q.email, q.email_verified = values[3:8]
        m.call.CopyFrom(call_pb)
        return m.SerializeToString()

    def upb_decode_request():
        m = sc.SchedulerExecutionRequest.FromString(data_req)
        if not m.HasField("principal") or not m.HasField("call"):
            raise ValueError
        q = m.principal
        return (m.root_workflow, m.parent_workflow if m.HasField("parent_workflow") else None,
                m.call_index if m.HasField("call_index") else None, q.organization_id, q.user_id, q.actor,
                q.email if q.HasField("email") else None,
                q.email_verified if q.HasField("email_verified") else None, m.workload_credential, m.call)

    def upb_encode_result():
        m = sc.SchedulerExecutionResult(status=STATUS_NUMBER[status], error_message=error)
        m.value.CopyFrom(value_pb)
        return m.SerializeToString()

    def upb_decode_result():
        m = sc.SchedulerExecutionResult.FromString(data_res)
        word = STATUS_WORD[m.status]
        return (word, m.value if m.HasField("value") else None,
                m.error_message if m.HasField("error_message") else None)

    def upb_encode_registration():
        m = sc.SchedulerExecutionRegistration(root_workflow=values[0], parent_workflow=values[1],
                                              call_index=values[2], invocation_id="invocations/1")
        m.call.CopyFrom(call_pb)
        return m.SerializeToString()

    def upb_encode_completion():
        return sc.SchedulerExecutionCompletion(root_workflow=values[0],
                                               invocation_id="invocations/1").SerializeToString()

    reg = M._encode_scheduler_execution_registration
    assert reg(values[0], values[1], values[2], "invocations/1", call_obj) == upb_encode_registration()
    return [
        ("encode request", lambda: M._encode_scheduler_execution_request(*values), upb_encode_request),
        ("decode request", lambda: M._decode_scheduler_execution_request(data_req), upb_decode_request),
        ("encode result", lambda: M._encode_scheduler_execution_result(status, value_obj, error), upb_encode_result),
        ("decode result", lambda: M._decode_scheduler_execution_result(data_res), upb_decode_result),
        ("encode registration", lambda: reg(values[0], values[1], values[2], "invocations/1", call_obj),
         upb_encode_registration),
        ("encode completion", lambda: M._encode_scheduler_execution_completion(values[0], "invocations/1"),
         upb_encode_completion),
    ], len(data_req), len(data_res)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=1.0, help="time per side and case")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    pb = control_plane_schema.load()
    runtime = api_implementation.Type()
    print(f"google.protobuf runtime: {runtime}" + ("" if runtime == "upb" else " (not upb: the peer is another runtime)"))
    print(f"{'case':7} {'function':20} {'bytes':>8} | {'ours/s':>12} {'upb/s':>12} {'ratio':>6}")
    worst = None
    for label, req, res in cases(pb):
        fns, n_req, n_res = pairs(pb, req, res)
        for name, ours, upb in fns:
            size = n_res if "result" in name else n_req
            r_ours, r_upb = rates([ours, upb], args.seconds, args.rounds)
            ratio = r_ours / r_upb
            worst = ratio if worst is None else min(worst, ratio)
            print(f"{label:7} {name:20} {size:8} | {r_ours:12,.0f} {r_upb:12,.0f} {ratio:6.2f}")
    print(f"lowest ratio: {worst:.2f}")


if __name__ == "__main__":
    main()
