// Timestamps of a key press on its way through the program, for a build
// made to measure where its time goes (cmake -DRORUVIR_TRACE=ON). Each
// press is followed through its stages in order: read off the connection,
// the end of the step that took it, the frame that read it, the end of the
// redraw, the end of the present, and the start and the end of the flush
// that sent it (the X server has the picture from the start on). A press that
// no frame redraws for (a move into locked cells) is dropped. The presses
// are written to $RORUVIR_TRACE_FILE (default roruvir-trace.txt) when the
// program ends. In every other build the marks are nothing at all.
#pragma once

#ifdef RORUVIR_TRACE

enum TraceStage { TRACE_KEY_READ, TRACE_STEP_END, TRACE_FRAME_SAW, TRACE_REDRAW_END, TRACE_PRESENT_END,
                  TRACE_FLUSHING, TRACE_FLUSHED, TRACE_STAGES };

// A key event read off the connection: a press begins a new trace.
void TraceKeyEvent(bool press);
// The stage reached now, by the press being traced, if it is that press's next.
void TraceMark(TraceStage stage);

#define TRACE_KEY_EVENT(event) TraceKeyEvent((event).type == KeyPress)
#define TRACE_PRESS(stage) TraceMark(TRACE_##stage)

#else

#define TRACE_KEY_EVENT(event) ((void)0)
#define TRACE_PRESS(stage) ((void)0)

#endif
