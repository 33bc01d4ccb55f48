/*
 * Draws the frames of one project into a single PNG and turns failures into an error line and an
 * exit status. run_sheet opens the project, prints its problem report and stops at damage unless
 * that is accepted; draw_and_write then plans the layout, draws into memory and writes the
 * picture. A failed step returns at once, so the PNG writer runs only after the whole sheet is
 * drawn.
 */
#include "sheet_command.hpp"

#include <exception>
#include <filesystem>
#include <stdexcept>

#include "container/file_source.hpp"
#include "container/memory_budget.hpp"
#include "exit_status.hpp"
#include "export/contact_sheet.hpp"
#include "export/png_writer.hpp"
#include "interrupt_signals.hpp"
#include "project_open.hpp"

namespace kesp {

namespace {

int draw_and_write(const std::string& path, kes::File& file, const Options& options,
                   kes::Cancellation& cancellation) {
    kes::SheetOptions sheet;
    sheet.max_width = options.sheet_width.value_or(kes::kDefaultSheetWidth);
    sheet.frames = options.frames;
    sheet.cancellation = &cancellation;
    sheet.mark_missing = options.accept_damaged;
    // Holds a reference to path, so sheet must not outlive this call.
    sheet.missing = [&path](const kes::FrameError& e) {
        kes::diag_print(kes::DiagStream::Err, "kesp: {}: {}; drawn as a red cell\n", path, e.message());
    };
    kes::SheetLayout layout;
    try {
        layout = kes::plan_contact_sheet(file, sheet);
    } catch (const kes::SheetTooNarrow& e) {
        return fail(kWrongUsage, "{}: {} (--width)", path, e.what());
    } catch (const std::exception& e) {
        return fail(kDamaged, "{}: no sheet: {}", path, e.what());
    }
    // Comes before the reservation and the drawing, so a size PNG cannot hold costs neither memory
    // nor decoding.
    if (!kes::png_size_supported(layout.width, layout.height))
        return fail(kBadOutput, "{}: a sheet of {}x{} pixels is too large for a PNG file", path, layout.width,
                    layout.height);
    try {
        // Grown before the pixels are allocated, and declared first so that it is destroyed after
        // them.
        kes::MemoryReservation memory;
        memory.grow(layout.bytes(), "the contact sheet");
        kes::Bytes pixels(size_t(layout.bytes()));
        kes::draw_contact_sheet(file, layout, sheet, pixels.data());
        if (!kes::write_png_rgba(options.output, options.output, pixels, layout.width, layout.height))
            return kBadOutput;  // the writer has said why
    } catch (const kes::Cancelled&) {
        return fail(kInterrupted, "{}: sheet interrupted", path);
    } catch (const kes::FrameError& e) {
        return fail(kFrameNotDecoded, "{}: no sheet: {}", path, e.message());
    } catch (const kes::MemoryLimitExceeded& e) {
        return fail(kFrameNotDecoded, "{}: no sheet: {}", path, e.what());
    } catch (const kes::FileChangedError& e) {
        return fail(kDamaged, "{}: no sheet: {}", path, e.what());
    }
    return kOk;
}

}  // namespace

int run_sheet(const Options& options) {
    const std::string& path = options.inputs.front();
    // With ec the test does not throw: a path that cannot be examined counts as no directory and
    // goes on to open_project, which reports the reason.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        return fail(kBadInput, "{}: a directory; kesp sheet takes one project file", path);
    Project project;
    if (const int status = open_project(path, project, options.accept_damaged); status != kOk) return status;
    // Printed before the refusal below, so a refused file still gets its report.
    kes::diag_print(kes::DiagStream::Out, "{}", kes::problems_report(project.file->problems));
    if (const int status = refuse_damaged(path, *project.file, options.accept_damaged); status != kOk) return status;
    // Declared before signals, which is built on it and so is destroyed first.
    kes::Cancellation cancellation;
    const InterruptSignals signals(cancellation);
    return draw_and_write(path, *project.file, options, cancellation);
}

}  // namespace kesp
