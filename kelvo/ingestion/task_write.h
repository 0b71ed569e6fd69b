#ifndef KELVO_INGESTION_TASK_WRITE_H_
#define KELVO_INGESTION_TASK_WRITE_H_

#include "kelvo/ingestion/item.h"
#include "kelvo/upload_facility.h"
#include "kelvo/util/tube.h"

// Streams each object into the upload facility and registers the stored
// object with its file; a file whose last object is stored moves on to the
// register stage.
class TaskWrite : public TubeConsumer<BlockItem>,
                  public Callbackable<upload::UploaderResults> {
 public:
  TaskWrite(Tube<BlockItem> *tube_in, TubeGroup<FileItem> *tubes_out,
            upload::AbstractUploader *uploader)
      : TubeConsumer<BlockItem>(tube_in),
        tubes_out_(tubes_out),
        uploader_(uploader) {}

 protected:
  virtual void Process(BlockItem *input_block);

 private:
  // Run in the upload facility's threads
  void OnBlockComplete(const upload::UploaderResults &results,
                       BlockItem *input_block);
  void OnChunkComplete(const upload::UploaderResults &results,
                       ChunkItem *chunk_item);

  TubeGroup<FileItem> *tubes_out_;
  upload::AbstractUploader *uploader_;
};

#endif  // KELVO_INGESTION_TASK_WRITE_H_
