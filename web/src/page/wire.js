// The protocol module built on the codes and labels the build generated
// from protocol/ops.json and protocol/labels.json.
import labels from "qb:labels";
import ops from "qb:ops";
import { create } from "../proto.js";

export const P = create(labels, ops);
