#ifndef KELVO_INGESTION_TASK_REGISTER_H_
#define KELVO_INGESTION_TASK_REGISTER_H_

#include "kelvo/ingestion/item.h"
#include "kelvo/upload_spooler_result.h"
#include "kelvo/util/concurrency.h"
#include "kelvo/util/tube.h"

// Reports each finished file to its listeners and releases it.
class TaskRegister : public TubeConsumer<FileItem>,
                     public Observable<upload::SpoolerResult> {
 public:
  TaskRegister(Tube<FileItem> *tube_in,
               Tube<FileItem> *tube_ctr_inflight_pre,
               Tube<FileItem> *tube_ctr_inflight_post)
      : TubeConsumer<FileItem>(tube_in),
        tube_ctr_inflight_pre_(tube_ctr_inflight_pre),
        tube_ctr_inflight_post_(tube_ctr_inflight_post) {}

 protected:
  virtual void Process(FileItem *file_item);

 private:
  // Counters of the files in flight: one place is given back before the
  // listeners learn of the file, the other after the file is released.
  Tube<FileItem> *tube_ctr_inflight_pre_;
  Tube<FileItem> *tube_ctr_inflight_post_;
};

#endif  // KELVO_INGESTION_TASK_REGISTER_H_
