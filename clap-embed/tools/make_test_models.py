#!/usr/bin/python3
"""Writes two tiny ONNX graphs with the tensor names, types and shapes of the
real audio and text embedding models, for tests that run the real runtime.

audio_model_quantized.onnx: input_features float [1,1,1001,64]
  -> last_hidden_state [1,64]: each band summed over the frames
  -> audio_embeds [1,512]: those 64 sums repeated eight times
text_model_quantized.onnx: input_ids int64 [1,n]
  -> text_embeds [1,512]: the share of the ids equal to each position 0..511

Usage: make_test_models.py OUTPUT_FOLDER
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                              producer_name="corvash-test-fixtures")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def audio_graph():
    consts = [
        numpy_helper.from_array(np.array([2], dtype=np.int64), "frame_axis"),
        numpy_helper.from_array(np.array([1, 64], dtype=np.int64), "flat_shape"),
        numpy_helper.from_array(np.array([1, 8], dtype=np.int64), "repeats"),
    ]
    nodes = [
        helper.make_node("ReduceSum", ["input_features", "frame_axis"], ["band_sums"], keepdims=0),
        helper.make_node("Reshape", ["band_sums", "flat_shape"], ["last_hidden_state"]),
        helper.make_node("Tile", ["last_hidden_state", "repeats"], ["audio_embeds"]),
    ]
    return helper.make_graph(
        nodes, "tiny_audio",
        [helper.make_tensor_value_info("input_features", TensorProto.FLOAT, [1, 1, 1001, 64])],
        # A first output of another name: callers must pick theirs by name.
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [1, 64]),
         helper.make_tensor_value_info("audio_embeds", TensorProto.FLOAT, [1, 512])],
        consts)


def text_graph():
    consts = [
        numpy_helper.from_array(np.array(512, dtype=np.int64), "depth"),
        numpy_helper.from_array(np.array([0.0, 1.0], dtype=np.float32), "off_on"),
    ]
    nodes = [
        helper.make_node("OneHot", ["input_ids", "depth", "off_on"], ["one_hot"], axis=-1),
        helper.make_node("ReduceMean", ["one_hot"], ["text_embeds"], axes=[1], keepdims=0),
    ]
    return helper.make_graph(
        nodes, "tiny_text",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "n"])],
        [helper.make_tensor_value_info("text_embeds", TensorProto.FLOAT, [1, 512])],
        consts)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    save(audio_graph(), os.path.join(out, "audio_model_quantized.onnx"))
    save(text_graph(), os.path.join(out, "text_model_quantized.onnx"))


if __name__ == "__main__":
    main()
